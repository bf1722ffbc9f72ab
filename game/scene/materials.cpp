// Material binding: a loaded pod's material word holds a case number until
// UpdateLoadedPod replaces it by the set-up routine of that case. Numbered
// material properties then adapt bound pods to the track and to the use of
// the model (matrix, light chain, pre-lighting, fog, track lights,
// transparency, fixed normals, square bounds); a group can be moved to
// another texture set, and a box grown pod by pod.
//
// A pod is bound once: binding a pod whose material word is already a
// set-up routine would read that address as a case number, so such a pod
// is left as it is.
#include "game/draw3d/merc.h"
#include "game/scene/scene.h"

namespace tessel::game::scene {
namespace {

using namespace merc::setup;

constexpr uint32_t kFrame = 48;

// Image words.
constexpr uint32_t kNoLights = 0x17ce40u;     // light chain of pre-lit pods that need none
constexpr uint32_t kFixedNormal = 0x17ce44u;  // three f32
constexpr uint32_t kTransparency = 0x124e6cu; // f32
constexpr uint32_t kFmtTextureMissing = 0x124ee7u;
constexpr uint32_t kFmtType9 = 0x125c63u;
constexpr uint32_t kFmtUnknownType = 0x125c71u;

constexpr uint32_t kTextureRecord = 28, kTextureRecords = 32;
constexpr uint32_t kApplyTypeProperties = 8;

enum Property : uint32_t {
    kMatrix = 0,
    kLights = 1,
    kPreLight = 4,
    kFog = 5,
    kTrackLights = 6,
    kTransparent = 7,
    kFixedNormals = 8,
    kSquareBounds = 10,
    kNothing11 = 11,
};

bool is_setup_routine(uint32_t word) {
    static constexpr uint32_t kAll[] = {kDynLit,        kDynLitTex,      kDynLitFog,      kDynLitFogTex,
                                        kDynLitSpecTex, kDynLitEnv,      kDynLitFogEnv,   kDynLitSpecEnv,
                                        kPreLit,        kPreLitTex,      kPreLitFog,      kPreLitFogTex,
                                        kPreLitFogTrans, kDynLitTrans,   kDynLitTransTex, kDynLitTransEnv,
                                        kPreLitTransTex, kDynLitFogTrans, kPreLitTrans};
    for (uint32_t a : kAll)
        if (a == word) return true;
    return false;
}

uint32_t track_word(PPCContext* ctx, uint32_t off) { return rd32(ctx, track_data(ctx) + off); }

// Replaces the material word of p by the first pair whose from it holds,
// each pair tested on the word as it then is; true when one matched.
bool convert(PPCContext* ctx, uint32_t p, std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
    bool changed = false;
    for (const auto& [from, to] : pairs) {
        if (rd32(ctx, p + kPodSetup) == from) {
            wr32(ctx, p + kPodSetup, to);
            changed = true;
        }
    }
    return changed;
}

void pre_light(PPCContext* ctx, uint32_t p, uint32_t v) {
    const uint32_t link = rd32(ctx, p + kPodNext);
    wr32(ctx, p + kPodNext, 0);
    const uint32_t s = rd32(ctx, p + kPodSetup);
    if (s != kDynLitTransTex && s != kDynLit && s != kDynLitFog && s != kDynLitTex && s != kDynLitFogTex &&
        s != kDynLitTrans && s != kDynLitFogTrans) {
        wr32(ctx, p + kPodNext, link);
        return;
    }
    routine(ctx, kMPreLight, 0x23224u, {p, p, v});
    convert(ctx, p, {{kDynLitTransTex, kPreLitTransTex},
                     {kDynLit, kPreLit},
                     {kDynLitFog, kPreLitFog},
                     {kDynLitTex, kPreLitTex},
                     {kDynLitFogTex, kPreLitFogTex},
                     {kDynLitTrans, kPreLitTrans},
                     {kDynLitFogTrans, kPreLitFogTrans}});
    const uint32_t fog = track_word(ctx, track::kNodeC);
    const uint32_t now = rd32(ctx, p + kPodSetup);
    if (fog != 0 && (now == kPreLitFog || now == kPreLitFogTex)) {
        wr32(ctx, p + kPodLights, fog);
        wr32(ctx, p + kPodNext, link);
        return;
    }
    if (fog != 0 && now == kPreLitFogTrans) {
        wr32(ctx, p + kPodNext, link);
        wr32(ctx, p + kPodLights, track_word(ctx, track::kNodeD));
        return;
    }
    wr32(ctx, p + kPodLights, kNoLights);
    wr32(ctx, p + kPodNext, link);
}

void fog(PPCContext* ctx, uint32_t p) {
    const uint32_t s = rd32(ctx, p + kPodSetup);
    if (s == kDynLitTrans) {
        wr32(ctx, p + kPodSetup, kDynLitFogTrans);
        wr32(ctx, p + kPodLights, track_word(ctx, track::kNodeD));
        return;
    }
    if (s == kPreLit || s == kPreLitTex || s == kPreLitTrans) {
        convert(ctx, p, {{kPreLit, kPreLitFog}, {kPreLitTex, kPreLitFogTex}, {kPreLitTrans, kPreLitFogTrans}});
        wr32(ctx, p + kPodLights, track_word(ctx, track::kNodeC));
    }
    if (convert(ctx, p, {{kDynLit, kDynLitFog}}) || convert(ctx, p, {{kDynLitTex, kDynLitFogTex}}) ||
        convert(ctx, p, {{kDynLitEnv, kDynLitFogEnv}}))
        wr32(ctx, p + kPodLights, track_word(ctx, track::kCombined));
}

void track_lights(PPCContext* ctx, uint32_t p) {
    const uint32_t s = rd32(ctx, p + kPodSetup);
    if (s == kPreLit || s == kPreLitTex || s == kPreLitTrans || s == kPreLitTransTex) {
        wr32(ctx, p + kPodLights, kNoLights);
        return;
    }
    uint32_t off = track::kChainA;
    if (s == kPreLitFog || s == kPreLitFogTex)
        off = track::kNodeC;
    else if (s == kPreLitFogTrans)
        off = track::kNodeD;
    else if (s == kDynLitFogTrans)
        off = track::kChainB;
    const uint32_t chain = track_word(ctx, off);
    if (chain != 0) wr32(ctx, p + kPodLights, chain);
}

void transparent(PPCContext* ctx, uint32_t p) {
    convert(ctx, p, {{kDynLit, kDynLitTrans},
                     {kDynLitTex, kDynLitTransTex},
                     {kDynLitFog, kDynLitFogTrans},
                     {kDynLitEnv, kDynLitTransEnv},
                     {kPreLit, kPreLitTrans},
                     {kPreLitTex, kPreLitTransTex},
                     {kPreLitFog, kPreLitFogTrans}});
    wr32(ctx, rd32(ctx, p + kPodMaterial) + kColourAlpha, rd32(ctx, kTransparency));
}

void fixed_normals(PPCContext* ctx, uint32_t p) {
    const uint32_t geom = rd32(ctx, p + kPodGeometry);
    const uint32_t n = rd16(ctx, geom + kGeomVertexCount);
    const uint32_t vertices = rd32(ctx, geom + kGeomVertices);
    for (uint32_t k = 0; k < n; ++k)
        kernel(ctx, kMemMove, 0x2354cu, {vertices + kVertexSize * k + kVertexNormal, kFixedNormal, 12});
}

// Smaller origin into both x and z, larger size into both, then the
// group's box grown by the pod's.
void square_bounds(PPCContext* ctx, uint32_t g, uint32_t p) {
    const uint32_t b = rd32(ctx, p + kPodGeometry);
    if (rd_f32(ctx, b + 0) > rd_f32(ctx, b + 8)) wr_f32(ctx, b + 0, rd_f32(ctx, b + 8));
    if (rd_f32(ctx, b + 8) > rd_f32(ctx, b + 0)) wr_f32(ctx, b + 8, rd_f32(ctx, b + 0));
    if (rd_f32(ctx, b + 20) > rd_f32(ctx, b + 12)) wr_f32(ctx, b + 12, rd_f32(ctx, b + 20));
    if (rd_f32(ctx, b + 12) > rd_f32(ctx, b + 20)) wr_f32(ctx, b + 20, rd_f32(ctx, b + 12));
    routine(ctx, kMsBBoxExtend, 0x23640u, {rd32(ctx, g + kBBox), p, 0});
}

void apply(PPCContext* ctx, uint32_t g, uint32_t p, uint32_t property, uint32_t v) {
    switch (property) {
        case kMatrix: wr32(ctx, p + kPodMatrix, v); break;
        case kLights: wr32(ctx, p + kPodLights, v); break;
        case kPreLight: pre_light(ctx, p, v); break;
        case kFog: fog(ctx, p); break;
        case kTrackLights: track_lights(ctx, p); break;
        case kTransparent: transparent(ctx, p); break;
        case kFixedNormals: fixed_normals(ctx, p); break;
        case kSquareBounds: square_bounds(ctx, g, p); break;
        default: break;
    }
}

// Calls fn(pod) for every pod of every level of g; the pod count compared
// unsigned or signed as the routine does.
template <typename F>
void for_each_pod(PPCContext* ctx, uint32_t g, bool signed_count, F&& fn) {
    const uint32_t levels = rd32(ctx, g + kLodCount);
    for (uint32_t level = 0; level < levels; ++level) {
        const uint32_t count = rd32(ctx, g + lod(level) + kPodCount);
        const uint32_t pods = rd32(ctx, g + lod(level) + kPods);
        const uint32_t n = signed_count && static_cast<int32_t>(count) < 0 ? 0 : count;
        for (uint32_t j = 0; j < n; ++j) fn(pods + kPodSize * j);
    }
}

void bind_pods(PPCContext* ctx, uint32_t g, uint32_t site) {
    for_each_pod(ctx, g, true, [&](uint32_t pod) {
        if (!is_setup_routine(rd32(ctx, pod + kPodSetup))) routine(ctx, kUpdateLoadedPod, site, {pod});
    });
}

void property(PPCContext* ctx, uint32_t g, uint32_t p, uint32_t site) {
    assign_property(ctx, g, p, rd32(ctx, kMercWord), site);
}


}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_AssignProperty(r3 group or 0, r4 property, r5 value, not 0).
uint64_t FN_MS_AssignProperty__230f8(PPCContext* ctx) {
    const uint32_t g = ctx->r[3], p = ctx->r[4], v = ctx->r[5];
    if (g == 0 || v == 0) return 0;
    frame_enter(ctx, kFrame);
    if (p == kMatrix) {
        wr32(ctx, g + kGroupMatrix, v);
        wr32(ctx, g + kObjMatrix, v);
    }
    for_each_pod(ctx, g, false, [&](uint32_t pod) { apply(ctx, g, pod, p, v); });
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_BBoxExtend(r3 target box, r4 pod, r5 mode): mode not 0 starts the box
// at the pod's box, 0 grows it by the pod's box.
uint64_t FN_MS_BBoxExtend__25750(PPCContext* ctx) {
    const uint32_t b = ctx->r[3], geom = rd32(ctx, ctx->r[4] + kPodGeometry);
    const bool fresh = ctx->r[5] != 0;
    for (uint32_t axis = 0; axis < 3; ++axis) {
        const float o = rd_f32(ctx, geom + 4 * axis);
        float lo, hi;
        if (fresh) {
            lo = hi = o;
        } else {
            lo = rd_f32(ctx, b + 4 * axis);
            hi = lo + rd_f32(ctx, b + kBoxExtent + 4 * axis);
            if (o < lo) lo = o;
            if (o > hi) hi = o;
        }
        const float c = o + rd_f32(ctx, geom + kBoxExtent + 4 * axis);
        if (c < lo) lo = c;
        if (c > hi) hi = c;
        wr_f32(ctx, b + 4 * axis, lo);
        wr_f32(ctx, b + kBoxExtent + 4 * axis, hi - lo);
    }
    return 0;
}

// MS_AssignTexture(r3 group, r4 address of the new sets, level L's at +24 L).
uint64_t FN_MS_AssignTexture__23a60(PPCContext* ctx) {
    const uint32_t g = ctx->r[3], sets = ctx->r[4];
    if (rd32(ctx, g + lod(0) + kTextureSet) == rd32(ctx, sets)) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t levels = rd32(ctx, g + kLodCount);
    for (uint32_t level = 0; level < levels; ++level) {
        const uint32_t old_set = rd32(ctx, g + lod(level) + kTextureSet);
        const uint32_t new_set = rd32(ctx, sets + 24 * level);
        const uint32_t count = rd32(ctx, g + lod(level) + kPodCount);
        const uint32_t pods = rd32(ctx, g + lod(level) + kPods);
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t pod = pods + kPodSize * j;
            const uint32_t tex = rd32(ctx, pod + kPodTexture);
            uint32_t k = 0;
            while (k < kTextureRecords && old_set + kTextureRecord * k != tex) ++k;
            if (k == kTextureRecords) {
                kernel(ctx, kPrintf, 0x23b20u, {kFmtTextureMissing});
                continue;
            }
            const uint32_t n = new_set + kTextureRecord * k;
            if (n == 0) {
                wr32(ctx, pod + kPodTexture, 0);
            } else {
                wr32(ctx, n, game::merc::kLoadPodTexture);
                wr32(ctx, pod + kPodTexture, n);
            }
        }
        wr32(ctx, g + lod(level) + kTextureSet, new_set);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_UpdateLoadedPodLodGroup(r3 first group or 0, r4 flags): every pod
// bound; with a track loaded, the group's type properties (flags bit 3)
// and fog.
uint64_t FN_MS_UpdateLoadedPodLodGroup__258f8(PPCContext* ctx) {
    const uint32_t flags = ctx->r[4];
    frame_enter(ctx, kFrame);
    for (uint32_t g = ctx->r[3]; g != 0; g = rd32(ctx, g + kNext)) {
        bind_pods(ctx, g, 0x25958u);
        if (track_data(ctx) == 0) continue;
        const uint32_t t = rd32(ctx, g + kTypeFlags) & kTypeMask;
        if ((flags & kApplyTypeProperties) == 0) {
            if (t != 9) continue;
            kernel(ctx, kPrintf, 0x25990u, {kFmtType9});
        } else {
            switch (t) {
                case 1: case 4: case 5: case 7: case 8: break;
                case 2: case 6: property(ctx, g, kTrackLights, 0x259d4u); break;
                case 3:
                    property(ctx, g, kSquareBounds, 0x259f0u);
                    property(ctx, g, kTrackLights, 0x25a00u);
                    break;
                case 9: kernel(ctx, kPrintf, 0x25a14u, {kFmtType9}); break;
                default: continue;  // type 0 and 10 up: no fog step
            }
        }
        if (rd32(ctx, track_data(ctx) + track::kFlags) & track::kFogOn) property(ctx, g, kFog, 0x25a40u);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_UpdateLoadedPodLodGroup_special(r3 first group): binding, then track
// lights, pre-lighting and property 11 by type; no fog step.
uint64_t FN_MS_UpdateLoadedPodLodGroup_special__25a60(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    for (uint32_t g = ctx->r[3]; g != 0; g = rd32(ctx, g + kNext)) {
        bind_pods(ctx, g, 0x25ab8u);
        if (track_data(ctx) == 0) continue;
        const uint32_t t = rd32(ctx, g + kTypeFlags) & kTypeMask;
        switch (t) {
            case 1: case 4: case 5: case 7: case 8:
                property(ctx, g, kTrackLights, 0x25b20u);
                property(ctx, g, kPreLight, 0x25b30u);
                property(ctx, g, kNothing11, 0x25b40u);
                break;
            case 3: case 9: property(ctx, g, kTrackLights, 0x25b58u); break;
            default: kernel(ctx, kPrintf, 0x25b70u, {kFmtUnknownType, t}); break;
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_UpdateLoadedPodLodGroup_special_undo(r3 first group): every pod's
// material word back to its case number.
uint64_t FN_MS_UpdateLoadedPodLodGroup_special_undo__25bb8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    for (uint32_t g = ctx->r[3]; g != 0; g = rd32(ctx, g + kNext))
        for_each_pod(ctx, g, true, [&](uint32_t pod) { routine(ctx, kUpdateLoadedPodUndo, 0x25c10u, {pod}); });
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_AssignProperty__230f8),
    GAME_ROW(FN_MS_BBoxExtend__25750),
    GAME_ROW(FN_MS_AssignTexture__23a60),
    GAME_ROW(FN_MS_UpdateLoadedPodLodGroup__258f8),
    GAME_ROW(FN_MS_UpdateLoadedPodLodGroup_special__25a60),
    GAME_ROW(FN_MS_UpdateLoadedPodLodGroup_special_undo__25bb8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
