// Soundtrack segments and the music decisions. A race soundtrack is three
// versions of one piece (levels 1 to 3), each a looping sound of the music
// thread's player. addSoundFile loads a segment and lays a grid of numbered
// markers over it between its two grid markers; the player's decision
// callback makes a bar marker jump to a random other bar of the same
// segment and a section marker move the music between the levels by the
// player's race value against the track's two thresholds, with hysteresis.
// A segment without both grid markers, or a spacing that could never pass
// the grid end, gets no grid; a soundtrack choice outside the tables
// decides nothing.
#include "game/sound/music.h"

namespace tessel::game::sound {
namespace {

using namespace music;

constexpr uint32_t kGridFormat = 0x12cb97u, kBarFormat = 0x12cd11u, kOtherMarker = 0x12cd1au;
constexpr uint32_t kTwo31 = 0x12c850u;
constexpr uint32_t kBeats = 8, kBars = 14;
constexpr uint8_t kBar = 0x62, kSection = 0x73;  // 'b', 's'

bool same_string(PPCContext* ctx, uint32_t a, uint32_t b, uint32_t site) {
    return kernel(ctx, kStrcmp, site, {a, b}) == 0;
}

// f32 position to u32 frames as the guest converts: directly below 2^31,
// above it through the high half.
uint32_t frames_of(PPCContext* ctx, float pos) {
    if (pos < G(kTwo31)) return static_cast<uint32_t>(trunc_int(pos));
    return static_cast<uint32_t>(trunc_int(pos - G(kTwo31))) + 0x80000000u;
}

uint32_t add_sound_file(PPCContext* ctx, uint32_t player, uint32_t name, float spacing, uint32_t frame) {
    const uint32_t sound_word = frame + 8, buffer = frame + 16;
    if (static_cast<int32_t>(routine(ctx, kSpAddSoundFile, 0x28fb0u, {sound_word, player, name})) < 0) return 0;
    const uint32_t sound = rd32(ctx, sound_word);
    const uint32_t start_marker = routine(ctx, kSpFindMarkerName, 0x28fc8u, {sound, kGridStart});
    const uint32_t end_marker = routine(ctx, kSpFindMarkerName, 0x28fd8u, {sound, kGridEnd});
    if (start_marker == 0 || end_marker == 0) {
        music_log("segment without its grid markers: no grid", 0);
        return sound;
    }
    if (!(spacing > G(kF0))) {
        music_log("segment marker spacing not above 0: no grid", trunc_int(spacing));
        return sound;
    }
    const uint32_t start = routine(ctx, kSpGetMarkerPosition, 0x28fe8u, {start_marker});
    const uint32_t end = routine(ctx, kSpGetMarkerPosition, 0x28ff8u, {end_marker});
    if (start > end) return sound;
    float pos = guest_utof(ctx, start, 0x29010u);
    uint32_t p = start;
    uint32_t g = 1;
    do {
        for (uint32_t k = 1; k <= kBeats; ++k) {
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kSprintf, 0x29040u, {buffer, kGridFormat, g, k});
            routine(ctx, kSpAddMarker, 0x29054u, {sound, p, buffer});
            pos = pos + spacing;
            p = frames_of(ctx, pos);
        }
        ++g;
    } while (p <= end);
    return sound;
}

// The segment of level (1..3) for soundtrack choice t.
uint32_t segment(PPCContext* ctx, uint32_t level, int32_t t) {
    return rd32(ctx, kLevelSounds[level - 1] + 4 * static_cast<uint32_t>(t));
}

void bar_jump(PPCContext* ctx, uint32_t action, uint32_t sound, uint32_t name, int32_t t, uint32_t buffer) {
    for (uint32_t level = 1; level <= 3; ++level) {
        if (segment(ctx, level, t) != sound) continue;
        int32_t q;
        do {
            q = guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2bd60u, {})), kBars);
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kSprintf, 0x2bd78u, {buffer, kBarFormat, static_cast<uint32_t>(q + 3)});
        } while (same_string(ctx, buffer, name, 0x2bd88u));
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kSprintf, 0x2bda0u, {buffer, kBarFormat, static_cast<uint32_t>(q + 2)});
        routine(ctx, kSpSetBranchAction, 0x2bdb4u, {action, sound, buffer});
    }
}

void section_change(PPCContext* ctx, uint32_t action, uint32_t sound, uint32_t name, int32_t t) {
    const float x = rd_f32(ctx, kPlayerLevel), t1 = rd_f32(ctx, kThreshold1), t2 = rd_f32(ctx, kThreshold2),
                h = G(kHysteresis);
    const int32_t level = static_cast<int32_t>(rd32(ctx, kLevel));
    uint32_t next = 0;
    if (level == 1) {
        if (x > t1) next = 2;
    } else if (level == 2) {
        if (x < t1 - h)
            next = 1;
        else if (x > t2)
            next = 3;
    } else if (x < t2 - h) {
        next = 2;
    }
    if (next == 0) return;
    wr32(ctx, kLevel, next);
    const uint32_t target = segment(ctx, next, t);
    if (target != sound) routine(ctx, kSpSetBranchAction, 0x2be80u, {action, target, name});
}

void decide(PPCContext* ctx, uint32_t action, uint32_t sound, uint32_t name, uint32_t frame) {
    if (same_string(ctx, name, kGridStart, 0x2bcd8u) || same_string(ctx, name, kGridEnd, 0x2bcecu)) return;
    const uint8_t kind = rd8(ctx, name);
    if (kind != kBar && kind != kSection) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x2bf40u, {kOtherMarker, name});
        return;
    }
    const int32_t t = static_cast<int32_t>(routine(ctx, kUiGetSoundTrack, 0x2bd10u, {}));
    if (t < 0 || t >= static_cast<int32_t>(kSoundtracks)) {
        music_log("soundtrack choice outside the soundtracks: no decision", t);
        return;
    }
    if (kind == kBar)
        bar_jump(ctx, action, sound, name, t, frame + 8);
    else
        section_change(ctx, action, sound, name, t);
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// addSoundFile(player, name, f1 = marker spacing): the sound, or 0.
uint64_t FN_addSoundFile__28f88(PPCContext* ctx) {
    const uint32_t player = ctx->r[3], name = ctx->r[4];
    const float spacing = ctx->f[1];
    in_frame(ctx, 96, [&](uint32_t frame) { return add_sound_file(ctx, player, name, spacing, frame); });
    return 0;
}

// sndDecisionFunc(action, data, sound, marker name): r3 = 0.
uint64_t FN_sndDecisionFunc__2bcb0(PPCContext* ctx) {
    const uint32_t action = ctx->r[3], sound = ctx->r[5], name = ctx->r[6];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        decide(ctx, action, sound, name, frame);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_addSoundFile__28f88), GAME_ROW(FN_sndDecisionFunc__2bcb0)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
