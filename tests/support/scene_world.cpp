/*
 * Sets up a small race world in guest memory and runs the game's own routines on it, with
 * neighbours they call replaced by fakes. The constructor's order matters: constants and records,
 * fakes, track data, the game's set-up call, then the groups, cars, skids and sparks. A test then
 * moves things with frame() or place_camera() and calls show(), whose draws reach the kMDraw fake
 * and land in draws and views. Those two vectors grow in step and are not emptied here.
 */
#include "support/scene_world.h"
#include "game/camera/effects.h"
#include "game/draw3d/merc.h"
#include "game/frontend/settings.h"
#include "game/gstate/gstate.h"
#include "game/shell/replay.h"
#include "game/shell/shell.h"

namespace scenetest {

using namespace world;

namespace {

// Kinds of the track groups, one group every four areas, cycling through
// the drawn kinds; row r of the visibility table sees areas r - 10 .. r + 10.
constexpr uint32_t kTrackKinds[] = {1, 3, 4, 7, 8, 7, 5, 8};
constexpr float kAreaSpacing = 10.0f;

}  // namespace

// Integers go in r3 onwards and floats in f1 onwards, as in PowerPC calls; registers without an
// argument keep what an earlier call left. The checks are EXPECTs, so a failed run is reported and
// the test goes on.
uint32_t WorldScene::call(uint32_t fn, std::vector<uint32_t> args, std::vector<float> floats) {
    for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
    for (size_t i = 0; i < floats.size(); ++i) bed.ctx()->f[1 + i] = floats[i];
    last = bed.run(fn);
    EXPECT_FALSE(last.exited);
    EXPECT_TRUE(last.abi_kept) << last.abi_diff;
    return bed.ctx()->r[3];
}

WorldScene::WorldScene(const WorldOptions& opts) : gs(bed.guest(), world::kGState, world::kList), options(opts) {
    scene_image::plant(g());
    math_image::plant(g());
    g().poke32(kGameRecordWord, kGameRecord);
    g().poke32(kGameRecord, kGState);
    g().poke32(kGState + 4, kList + 0x100000);
    g().poke32(kMercWord, kMerc);
    g().poke32(kMerc + 172, kGState);
    g().poke32(kMerc + 176, 30);
    g().poke32(kDestRecord + 36, 320);
    g().poke32(kDestRecord + 76, kDestBuffer);

    // ---- the stubbed neighbours --------------------------------------------------
    bed.fake(tessel::game::shell::kMemAlloc, [this](PPCContext* c) { c->r[3] = zone.alloc(c->r[3]); });
    bed.fake(kAllocSnippet, [this](PPCContext* c) {
        g().poke32(c->r[3], zone.alloc(4 * c->r[4]));
        g().poke16(c->r[3] + 6, static_cast<uint16_t>(c->r[4]));
        c->r[3] = 0;
    });
    // Records the pod list and leaves one marker word in the display list, 0xd0000003 for three
    // pods. Material and flags come from the first pod alone. The limit of 4096 stops a list that
    // links back on itself; an empty list is recorded too.
    bed.fake(tessel::game::merc::kMDraw, [this](PPCContext* c) {
        Draw d;
        for (uint32_t p = c->r[3]; p != 0 && d.pods.size() < 4096; p = g().peek32(p + 4)) d.pods.push_back(p);
        d.material = d.pods.empty() ? 0 : g().peek32(d.pods[0] + 8);
        d.flags = d.pods.empty() ? 0 : g().peek32(d.pods[0]);
        const uint32_t m = c->r[4];
        d.depth_offset = g().peek_f32(m + 1528);
        d.height = g().peek_f32(m + 104);
        // The list pointer is copied to m + 164 before the set-up routine runs and read back
        // afterwards, so words the routine adds by advancing it come before the marker.
        g().poke32(m + 164, g().peek32(kGState + 8));
        if (d.material == 0x12ce84 || d.material == 0x12d0cc)
            tessel::game::routine(c, d.material, 0x50f00, {m});
        const uint32_t wp = g().peek32(m + 164);
        g().poke32(wp, 0xd0000000u + static_cast<uint32_t>(d.pods.size()));
        g().poke32(kGState + 8, wp + 4);
        c->r[3] = static_cast<uint32_t>(d.pods.size());
        // r3 is set first because the move empties d; the hook runs after both pushes, so it finds
        // this draw in draws.
        draws.push_back(std::move(d));
        views.push_back(current_view);
        if (after_draw) after_draw(draws.back(), m);
    });
    // Keeps the order as it is. It walks r3 pods from r4, notes where the last one's link led,
    // then cuts that link: for three pods of A B C D, D goes into sort_ends and C's link becomes
    // 0. A list shorter than the count leaves last_pod 0, and nothing is cut.
    bed.fake(tessel::game::merc::kMSort, [this](PPCContext* c) {
        uint32_t p = c->r[4], last_pod = p;
        for (uint32_t i = 1; i < c->r[3] && p != 0; ++i) last_pod = p = g().peek32(p + 4);
        if (last_pod != 0) sort_ends.push_back(g().peek32(last_pod + 4));
        if (last_pod != 0) g().poke32(last_pod + 4, 0);
        if (c->r[5] != 0) g().poke32(c->r[5], last_pod);
        c->r[3] = c->r[4];
    });
    // Links the pods of an effect-object list through their +4 words, stores the first and last
    // where r3 and r4 point, and returns the count. The last pod's own link is left as it was.
    bed.fake(kEfThread, [this](PPCContext* c) {
        uint32_t first = 0, last_pod = 0, n = 0;
        for (uint32_t o = c->r[5]; o != 0; o = g().peek32(o)) {
            const uint32_t pod = g().peek32(o + 4);
            if (first == 0) first = pod; else g().poke32(last_pod + 4, pod);
            last_pod = pod;
            ++n;
        }
        g().poke32(c->r[3], first);
        g().poke32(c->r[4], last_pod);
        c->r[3] = n;
    });
    // Not a projection: word k is k + f2 / 64, so an f2 of 128 makes word 5 equal 7.
    bed.fake(tessel::game::merc::kMatrixPerspective, [this](PPCContext* c) {
        for (uint32_t k = 0; k < 12; ++k) g().poke_f32(c->r[3] + 4 * k, static_cast<float>(k) + c->f[2] / 64.0f);
    });
    bed.fake(kGsGetDest, [](PPCContext* c) { c->r[3] = kDestItem; });
    bed.fake(kGsGetZ, [](PPCContext* c) { c->r[3] = kZItem; });
    bed.fake(kGsClearFBZ, [this](PPCContext* c) {
        g().poke32(kGState + 104, g().peek32(kGState + 104) | (c->r[4] ? 2 : 0) | (c->r[5] ? 4 : 0));
    });
    uint32_t next_item = 0x30000;
    // The closure holds its own copy of the counter, because the local ends with the constructor.
    // Items run 0x30000, 0x30001 and on.
    bed.fake(kGsCreatIoReq, [next_item](PPCContext* c) mutable { c->r[3] = next_item++; });
    bed.kernel(80, [](PPCContext*) { return 0x31000u; });
    bed.kernel(34, [](PPCContext*) { return kDestRecord; });
    // The camera: world to camera is the camera's translation taken back.
    bed.fake(tessel::game::merc::kMSetCamera, [this](PPCContext* c) {
        const uint32_t m = c->r[3], cam = c->r[4];
        for (uint32_t k = 0; k < 9; ++k) g().poke_f32(m + 108 + 4 * k, (k % 4 == 0) ? 1.0f : 0.0f);
        for (uint32_t k = 0; k < 3; ++k) g().poke_f32(m + 144 + 4 * k, -g().peek_f32(cam + 36 + 4 * k));
    });
    for (uint32_t fn : {kMBoundsTest, kGsReserve, kGsSetDest, tessel::game::gs::kGsSendLastList, kModifyItem, kEfMakeSpark,
                        kClistManager})
        bed.fake(fn);
    bed.fake(tessel::game::effects::kRandf, [](PPCContext* c) { c->f[1] = 0.5f; });
    bed.fake(tessel::game::replay::kReplayOn, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(tessel::game::settings::kUiGetTrack, [](PPCContext* c) { c->r[3] = 1; });

    // ---- the track ----------------------------------------------------------------
    track = scene.track({.flags = options.fog ? 1u : 0u, .fog_distance = options.fog ? 60 : 0});
    g().poke32(kTrackDataWord, track.data);
    const uint32_t areas = data.alloc(12 * kAreaCount);
    for (uint32_t i = 0; i < kAreaCount; ++i) {
        g().poke_f32(areas + 12 * i, 0.0f);
        g().poke_f32(areas + 12 * i + 8, kAreaSpacing * static_cast<float>(i));
    }
    g().poke32(track.data + 24, areas);
    const uint32_t fog_light = data.alloc(72);
    g().poke_f32(fog_light + 60, 0.5f);
    g().poke_f32(fog_light + 64, 0.25f);
    g().poke_f32(fog_light + 68, 0.75f);
    g().poke32(track.data + 104, fog_light);
    // Visibility in mode 1.
    const uint32_t rows = data.alloc(32 * kAreaCount);
    // A row is 32 bytes with two bits for each area, enough for 128. The unsigned wrap below zero
    // is right only when kAreaCount divides 2^32: with 128 areas, row 5 and d = -10 give area 123,
    // which is bit 22 of word 7.
    for (uint32_t r = 0; r < kAreaCount; ++r)
        for (int32_t d = -10; d <= 10; ++d) {
            const uint32_t a = static_cast<uint32_t>(static_cast<int32_t>(r) + d) % kAreaCount;
            const uint32_t w = rows + 32 * r + 4 * (a / 16);
            g().poke32(w, g().peek32(w) | (1u << (2 * (a % 16))));
        }
    g().poke32(track.data + 116, rows);
    g().poke32(track.data + 120, 1);
    g().poke32(track.data + 128, options.skid_pool);
    turning_group = scene.simple_group(1, {2});
    g().poke32(turning_group + 12, scene.matrix());
    g().poke32(track.data + 132, turning_group);

    // ---- the scene globals by the real race set-up ---------------------------------
    for (uint32_t off = 0; off <= 24; off += 4) g().poke32(kMsGlobals + off, 0);
    // The camera mode and the list heads below are stored after this call, so the set-up cannot
    // overwrite them.
    call(kMsInit, {kGState});
    g().poke32(kMsGlobals + 140, 1);  // camera mode 1

    uint32_t prev = 0;
    // Area 20 takes kTrackKinds[5], kind 7. Each group is put in front of the one before, so the
    // guest list runs from the highest area down while track_groups runs up.
    for (uint32_t a = 0; a < kAreaCount; a += 4) {  // groups over areas 0, 4, ... 124
        const uint32_t kind = kTrackKinds[(a / 4) % 8];
        const uint32_t grp = scene.simple_group(kind, {3, 1});
        g().poke32(grp + 12, scene.matrix(0.5f, 0, kAreaSpacing * static_cast<float>(a)));
        g().poke32(grp + 20, a);
        g().poke32(grp + 4, prev);
        prev = grp;
        track_groups.push_back(grp);
    }
    g().poke32(kMsGlobals + 4, prev);

    background_group = scene.simple_group(0, {2});
    g().poke32(background_group + 16, scene.matrix());
    uint32_t bprev = 0;
    // Builds one object fewer than the option says, since the background group is handed to the
    // same list below. Comparing i + 1 avoids the unsigned wrap that background_objects - 1 would
    // have at 0.
    for (uint32_t i = 0; i + 1 < options.background_objects; ++i) {
        const uint32_t o = scene.simple_group(0, {1});
        g().poke32(o + 4, bprev);
        bprev = o;
    }
    g().poke32(kMsGlobals + 8, bprev);
    g().poke32(kMsGlobals + 12, background_group);
    call(kAddBBoxToWorld, {kMsGlobals + 8, background_group, 0});

    shadow_group = scene.simple_group(1, {3});
    // The three pods stand at z 20, 35 and 50, linked by hand into a list that ends at the third.
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t pod = scene.pod_of(shadow_group, 0, k), box = g().peek32(pod + 16);
        g().poke_f32(box + 8, 20.0f + 15.0f * static_cast<float>(k));
        g().poke32(pod + 4, k < 2 ? pod + 36 : 0);
    }
    g().poke32(kMsGlobals + 16, shadow_group);

    // ---- two cars and the skid pool ------------------------------------------------
    cars = scene.car_data(2);
    // car_data() comes first because it plants the words through which the car tables are found.
    player = call(kBuildCar, {0, 0, 0, 1});
    opponent = call(kBuildCar, {1, 1, 2, 3});
    for (uint32_t c : {opponent, player}) {
        call(kAddBBoxToWorld, {kMsGlobals + 32, c, 2});
        // The wheels each one unit out from the body's origin.
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t e = g().peek32(c + 48 + 4 * w);
            g().poke_f32(e + 36, (w == 0 || w == 3) ? -1.0f : 1.0f);
            g().poke_f32(e + 44, w < 2 ? 1.5f : -1.5f);
        }
    }
    g().poke32(kPlayerCar, player);
    call(kInitSkids, {g().peek32(track.data + 128)});

    // Sparks: two effect objects with a pod each.
    const uint32_t pods = scene.pods(2);
    const uint32_t o1 = data.alloc(8), o2 = data.alloc(8);
    g().poke32(o1, o2);
    g().poke32(o1 + 4, pods);
    g().poke32(o2 + 4, pods + 36);
    sparks = o1;
    g().poke32(kMsGlobals + 76, sparks);
    g().poke_f32(kMsGlobals + 100, 0.75f);
}

void WorldScene::place_camera(float x, float z) {
    const uint32_t cam = g().peek32(kMsGlobals + 64), mirror = g().peek32(kMsGlobals + 68);
    g().poke_f32(cam + 36, x);
    g().poke_f32(cam + 40, 2.0f);
    g().poke_f32(cam + 44, z);
    g().poke_f32(mirror + 36, x);
    g().poke_f32(mirror + 40, 2.0f);
    g().poke_f32(mirror + 44, z + 1.0f);
}

// Each view's list starts at kList again, over the words of the one before. current_view must be
// set before the call because the kMDraw fake copies it for each draw.
std::vector<uint32_t> WorldScene::show(uint32_t view) {
    g().poke32(kGState + 8, kList);
    current_view = view;
    call(kShowWorld, {kGState, view});
    return gs.words();
}

// Frame 10 puts both cars at z = 30 and the camera at 24; the rear wheels then get skid points at
// z = 28.5, x = -1 and -2. Each call takes two more small records from data.
void WorldScene::frame(uint32_t n) {
    const float z = 3.0f * static_cast<float>(n);
    place_camera(0.0f, z - 6.0f);
    // The player's car just ahead of the camera; the opponent beside it.
    for (auto [c, x] : {std::pair{player, -1.5f}, {opponent, 1.5f}}) {
        const uint32_t m = g().peek32(g().peek32(c + 16) + 16);
        g().poke_f32(m + 36, x);
        g().poke_f32(m + 44, z);
    }
    // The player's rear wheels skid on frames 3 to 24; the wheel words end the mark after.
    const uint32_t side = data.alloc(12), point = data.alloc(12);
    g().poke_f32(side, 1.0f);
    for (uint32_t w = 2; w < 4; ++w) {
        const uint32_t word = player + 92 + 4 * w;
        if (n >= 3 && n <= 24) {
            g().poke_f32(point, w == 2 ? -1.0f : -2.0f);
            g().poke_f32(point + 8, z - 1.5f);
            call(kDoSkid, {word, side, point, w - 2, n}, {1.0f});
        } else {
            g().poke32(word, 0);
        }
    }
}

// Takes the pods of every level, not just the one in view. A group that two of the words share is
// listed twice.
std::vector<uint32_t> WorldScene::car_pods(uint32_t c) {
    std::vector<uint32_t> out;
    for (uint32_t off : {16u, 20u, 32u, 36u, 40u, 44u}) {
        const uint32_t grp = g().peek32(c + off);
        if (grp == 0) continue;
        for (uint32_t l = 0; l < g().peek32(grp + 24); ++l)
            for (uint32_t k = 0; k < g().peek32(grp + 32 + 12 * l); ++k) out.push_back(scene.pod_of(grp, l, k));
    }
    return out;
}

// The limit of 10000 keeps a list that links back on itself from hanging the test; such a list
// counts as 10000.
uint32_t WorldScene::marks_on(uint32_t head) {
    uint32_t n = 0;
    for (uint32_t p = g().peek32(head); p != 0 && n < 10000; p = g().peek32(p + 4)) ++n;
    return n;
}

}  // namespace scenetest
