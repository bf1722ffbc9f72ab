// Car shadows: one flat, textured, translucent quad per car, laid under the
// car's footprint and tilted onto the ground plane under the player car's
// loaded tires. All shadows share one texture record built at race load;
// every frame each updated car's shadow goes to the head of the volume pod
// list, and only the head runs the material set-up and the texture load.
//
// The game writes through its allocations unchecked; here a failed one is
// reported once and leaves the records that need it out: no texture for
// the shadows, no pod for a car, no shadow drawn for a car without a pod.
#include <cstdio>

#include "game/camera/camera_fx.h"
#include "game/draw3d/merc.h"
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/scene/scene.h"
#include "game/twod/twod.h"

namespace tessel::game::camera_fx {
namespace {

using scene::kMsMyAlloc;
using scene::kMemMove;

constexpr uint32_t kFrame = 128;

// Image data of the shadows.
constexpr uint32_t kAttributeA = 0x10d408u, kAttributeB = 0x10d40cu, kLift = 0x10d410u, kRef = 0x10d414u,
                   kSlope = 0x10d418u, kFallbackHeight = 0x10d41cu;
constexpr uint32_t kVertexTail = 0x177c04u, kMaterialWords = 0x177c10u, kPodMatrix = 0x177c3cu,
                   kPodLights = 0x177c6cu, kGeometryA = 0x177c70u, kGeometryB = 0x177c84u;

// Records.
// The pod is the renderer's record, its geometry and vertices the scene's.
using merc::kPodSize, merc::kPodFlags, merc::kPodNext, merc::kPodSetup, merc::kPodTexture, merc::kPodGeometry,
      merc::kPodMaterial;
using scene::kGeomVertices, scene::kGeomVertexCount, scene::kVertexSize;
constexpr uint32_t kGeometrySize = 44, kVertexBytes = 4 * kVertexSize;
constexpr uint32_t kCarBox = 8, kCarMatrix = 12, kCarShadow = 108;

constexpr uint32_t kAttributeWords[4] = {0x10006414u, 0u, 0x1000643cu, 0x404u};
// The shadow texture's load: PIP load, texel load, then the blend set-up.
constexpr uint32_t kLoadRegisters[18][2] = {
    {0x6408u, 0x2920u}, {0x6430u, 0x3ff03ffu}, {0x640cu, 0x9200u}, {0x6414u, 0x46000u}, {0x6404u, 0x200u},
    {0x6424u, 0},       {0x6428u, 0x40u},      {0x0014u, 0x1u},    {0x6404u, 0x0u},     {0x6414u, 0x0u},
    {0x6428u, 0x100u},  {0x6424u, 0},          {0x642cu, 0x2000200u}, {0x0014u, 0x1u},  {0x642cu, 0x7f00ffu},
    {0x8064u, 0x32u},   {0x8070u, 0xd0u},      {0x6410u, 0x28219u}};
constexpr uint32_t kPipValue = 5, kTexelValue = 11;  // rows whose value is an address
constexpr uint32_t kLoadSnippetWords = 40, kSecondSnippetWords = 6, kAttributeSnippetWords = 8;

// Each failure is told once per process: a guest may repeat it every race.
void report_once(bool& told, const char* line) {
    if (told) return;
    told = true;
    std::fprintf(stderr, "[camera] %s\n", line);
}
bool g_told_texture = false, g_told_pod = false, g_told_missing = false;

using scene::ms_alloc;

// A snippet of words words from the zone allocator; false when it has no
// buffer.
bool alloc_snippet(PPCContext* ctx, uint32_t snippet, uint32_t words, uint32_t init_site, uint32_t alloc_site) {
    routine(ctx, twod::kInitSnippet, init_site, {snippet});
    const uint32_t rc = routine(ctx, twod::kAllocSnippetMemcall, alloc_site, {snippet, words, kMsMyAlloc});
    return rc != twod::kErrNoSnippetMemory && rd32(ctx, snippet) != 0;
}

using twod::fill_snippet;

// The shadow texture's records; false when an allocation failed.
bool build_texture(PPCContext* ctx) {
    const uint32_t tex = ms_alloc(ctx, 28, 0x0c888u);
    wr32(ctx, kShadowTexture, tex);
    const uint32_t load = ms_alloc(ctx, 12, 0x0c89cu);
    wr32(ctx, kShadowTextureLoad, load);
    const uint32_t attributes = ms_alloc(ctx, 16, 0x0c8b0u);
    wr32(ctx, kShadowAttributes, attributes);
    if (tex == 0 || load == 0 || attributes == 0) return false;
    const uint32_t tex_words[7] = {game::merc::kLoadPodTextureNoUpdate, load, rd32(ctx, kShadowTexels), 0, 0x4000u,
                                   rd32(ctx, kShadowPip), 0};
    for (uint32_t i = 0; i < 7; ++i) wr32(ctx, tex + 4 * i, tex_words[i]);

    if (!alloc_snippet(ctx, attributes, kAttributeSnippetWords, 0x0c8f8u, 0x0c90cu)) return false;
    fill_snippet(ctx, attributes, kAttributeWords, 4);
    wr32(ctx, attributes + 8, rd32(ctx, kAttributeA));
    wr32(ctx, attributes + 12, rd32(ctx, kAttributeB));

    wr32(ctx, load + 0, 0);
    wr32(ctx, load + 8, attributes);
    const uint32_t block = ms_alloc(ctx, 16, 0x0c970u);
    wr32(ctx, load + 4, block);
    if (block == 0 || !alloc_snippet(ctx, block, kLoadSnippetWords, 0x0c980u, 0x0c994u)) return false;
    uint32_t words[36];
    for (uint32_t i = 0; i < 18; ++i) {
        words[2 * i] = 0x10000000u | kLoadRegisters[i][0];
        words[2 * i + 1] = i == kPipValue    ? rd32(ctx, kShadowPip)
                           : i == kTexelValue ? rd32(ctx, kShadowTexels)
                                              : kLoadRegisters[i][1];
    }
    fill_snippet(ctx, block, words, 36);
    if (!alloc_snippet(ctx, block + 8, kSecondSnippetWords, 0x0cdb0u, 0x0cdc4u)) return false;
    const uint32_t second[2] = {0x10006424u, 0x19u};
    fill_snippet(ctx, block + 8, second, 2);
    return true;
}

}  // namespace
}  // namespace tessel::game::camera_fx

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera_fx;

extern "C" {

// carshadow_initshadows(): the volume list emptied and the shared shadow
// texture built. Without memory for it the shadows draw untextured.
uint64_t FN_carshadow_initshadows__0c860(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr32(ctx, kVolumePodList, 0);
    if (!build_texture(ctx)) {
        wr32(ctx, kShadowTexture, 0);
        report_once(g_told_texture, "out of memory for the shadow texture: shadows are drawn untextured");
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// carshadow_newshadow(): r3 = a new shadow pod with its geometry and four
// vertices, not yet in the list; 0 when memory ran out.
uint64_t FN_carshadow_newshadow__0ce14(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    uint32_t pod = ms_alloc(ctx, kPodSize, 0x0ce30u);
    if (pod != 0) {
        wr32(ctx, pod + kPodSetup, merc::setup::kPreLitTransTex);
        wr32(ctx, pod + kPodTexture, rd32(ctx, kShadowTexture));
        wr32(ctx, pod + merc::kPodMatrix, kPodMatrix);
        wr32(ctx, pod + merc::kPodLights, kPodLights);
        wr32(ctx, pod + merc::kPodCallback, 0);
        wr32(ctx, pod + kPodMaterial, kMaterialWords);
        const uint32_t geometry = ms_alloc(ctx, kGeometrySize, 0x0ce88u);
        wr32(ctx, pod + kPodGeometry, geometry);
        const uint32_t vertices = geometry != 0 ? ms_alloc(ctx, kVertexBytes, 0x0cec8u) : 0;
        if (vertices == 0) {
            pod = 0;
        } else {
            wr32(ctx, geometry + 28, 0);
            wr16(ctx, geometry + 34, 0);
            wr32(ctx, geometry + 36, kGeometryA);
            wr32(ctx, geometry + 40, kGeometryB);
            wr16(ctx, geometry + kGeomVertexCount, 4);
            wr32(ctx, geometry + kGeomVertices, vertices);
            for (uint32_t i = 0; i < 4; ++i)
                kernel(ctx, kMemMove, 0x0cef0u + 0x14u * i, {vertices + kVertexSize * i + 12, kVertexTail, 12});
        }
    }
    if (pod == 0) report_once(g_told_pod, "out of memory for a shadow pod: that car has no shadow");
    frame_leave(ctx, kFrame);
    ctx->r[3] = pod;
    return 0;
}

// carshadow_updateshadow(r3 pod, r4 four corners): the pod becomes the
// list's head (the old head stops running the set-up and texture load),
// its box and its four vertices follow the corners.
uint64_t FN_carshadow_updateshadow__0cf58(PPCContext* ctx) {
    const uint32_t pod = ctx->r[3], corners = ctx->r[4];
    frame_enter(ctx, kFrame);
    const uint32_t head = rd32(ctx, kVolumePodList);
    if (head != 0) wr32(ctx, head + kPodFlags, kShadowFollowerFlags);
    wr32(ctx, pod + kPodFlags, kShadowHeadFlags);
    wr32(ctx, pod + kPodNext, head);
    wr32(ctx, kVolumePodList, pod);

    const uint32_t geometry = rd32(ctx, pod + kPodGeometry);
    for (uint32_t axis = 0; axis < 3; ++axis) {
        float lo = rd_f32(ctx, corners + 4 * axis), hi = lo;
        for (uint32_t i = 1; i < 4; ++i) {
            const float v = rd_f32(ctx, corners + 12 * i + 4 * axis);
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        wr_f32(ctx, geometry + 4 * axis, lo);
        wr_f32(ctx, geometry + 12 + 4 * axis, hi - lo);
    }
    const uint32_t vertices = rd32(ctx, geometry + kGeomVertices);
    for (uint32_t i = 0; i < 4; ++i)
        kernel(ctx, kMemMove, 0x0d0f8u + 0x10u * i, {vertices + kVertexSize * i, corners + 12 * i, 12});
    frame_leave(ctx, kFrame);
    return 0;
}

// carshadow_doshadow(r3 CarModel, r4 SimComm or 0): the car's shadow quad
// under its box, fitted to the ground under its loaded tires when the car
// has a simulation, and put at the head of the volume list.
uint64_t FN_carshadow_doshadow__0d150(PPCContext* ctx) {
    const uint32_t model = ctx->r[3], comm = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t c = frame + 8, q = frame + 24;  // C, then the four corners
        const uint32_t box = rd32(ctx, model + kCarBox), m = rd32(ctx, model + kCarMatrix);
        const float ex = rd_f32(ctx, box + 12), ez = rd_f32(ctx, box + 20);
        float ax[3], az[3];
        for (uint32_t k = 0; k < 3; ++k) {
            ax[k] = rd_f32(ctx, m + 4 * k) * ex;
            az[k] = rd_f32(ctx, m + 24 + 4 * k) * ez;
        }
        routine(ctx, game::libs::kPointTransform, 0x0d1acu, {c, box, m});
        wr_f32(ctx, c + 4, rd_f32(ctx, c + 4) + G(kLift));
        float base[3];
        for (uint32_t k = 0; k < 3; ++k) base[k] = rd_f32(ctx, c + 4 * k);
        for (uint32_t k = 0; k < 3; ++k) {
            wr_f32(ctx, q + 4 * k, base[k] + az[k]);
            wr_f32(ctx, q + 12 + 4 * k, (base[k] + ax[k]) + az[k]);
            wr_f32(ctx, q + 24 + 4 * k, base[k]);
            wr_f32(ctx, q + 36 + 4 * k, base[k] + ax[k]);
        }

        const uint32_t simcar = comm != 0 ? rd32(ctx, comm + carsim::comm::kCar) : 0;
        if (simcar != 0) {
            float scale[5];
            for (uint32_t i = 0; i < 5; ++i) scale[i] = rd_f32(ctx, kShadowCountScale + 4 * i);
            const float ref = G(kRef);
            float sp[3] = {ref, ref, ref}, sn[3] = {ref, ref, ref};
            uint32_t n = 0;
            if (rd32(ctx, simcar + car::kSimple) == 0) {
                for (uint32_t t = 0; t < 4; ++t) {
                    const uint32_t tire = rd32(ctx, simcar + car::kTire + 4 * t);
                    bool loaded = false;
                    for (uint32_t k = 0; k < 3 && !loaded; ++k)
                        loaded = !(rd_f32(ctx, tire + car::tire::kForce + 4 * k) == ref);
                    if (!loaded) continue;
                    const uint32_t p = rd32(ctx, tire + car::tire::kGroundPoint);
                    const uint32_t nn = rd32(ctx, tire + car::tire::kGroundNormal);
                    sp[0] += rd_f32(ctx, p);
                    sp[1] += rd_f32(ctx, p + 4);
                    sp[2] += -rd_f32(ctx, p + 8);
                    sn[0] += rd_f32(ctx, nn);
                    sn[1] += rd_f32(ctx, nn + 4);
                    sn[2] += -rd_f32(ctx, nn + 8);
                    ++n;
                }
            }
            if (sn[1] == ref || n == 0) {
                for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, q + 12 * i + 4, G(kFallbackHeight));
            } else {
                const float w = scale[n];
                const float px = sp[0] * w, py = sp[1] * w, pz = sp[2] * w;
                const float nx = sn[0] * w, ny = sn[1] * w, nz = sn[2] * w;
                const float k = G(kSlope) / ny;
                const float sx = nx * k, sz = nz * k;
                for (uint32_t i = 0; i < 4; ++i) {
                    const float x = rd_f32(ctx, q + 12 * i), z = rd_f32(ctx, q + 12 * i + 8);
                    wr_f32(ctx, q + 12 * i + 4, (py + (px - x) * sx) + (pz - z) * sz);
                }
            }
        }

        const uint32_t pod = rd32(ctx, model + kCarShadow);
        if (pod == 0) {
            report_once(g_told_missing, "a car without a shadow pod: its shadow is not drawn");
            return 0;
        }
        routine(ctx, kUpdateShadow, 0x0d3f8u, {pod, q});
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_carshadow_initshadows__0c860),
    GAME_ROW(FN_carshadow_newshadow__0ce14),
    GAME_ROW(FN_carshadow_updateshadow__0cf58),
    GAME_ROW(FN_carshadow_doshadow__0d150),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
