// The track's light chains: the loaded track data holds light-type codes
// where the draw pipeline wants light-routine addresses. The conversion
// turns every code of chains A and B and nodes C and D into its routine,
// builds the combined chain (A's nodes, then C), and applies the race's fog
// option; the undo turns the routines back into codes.
//
// The pipeline branches to the first word of every node, so a word that is
// neither a code 1..6 nor one of the six routines is never left in a
// chain: it becomes 0, which ends the chain there, with one log line. A
// routine address met again (a track converted twice) stays as it is.
#include <cstdio>

#include "game/scene/scene.h"
#include "game/shell/game_record.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 32;
// Light routines by type code: the word at kLightTable + 4 x code, codes 1..6.
constexpr uint32_t kLightTable = 0x17d650u;
constexpr uint32_t kFirstCode = 1, kLastCode = 6;
constexpr uint32_t kNodeSize = 8;

uint32_t g_bad_codes = 0;
constexpr uint32_t kBadCodeCap = 16;

void report_bad_code(uint32_t word, uint32_t node) {
    if (g_bad_codes >= kBadCodeCap) return;
    ++g_bad_codes;
    std::fprintf(stderr, "[scene] light node %#x holds %#x, no light type: its chain ends there%s\n", node, word,
                 g_bad_codes == kBadCodeCap ? " (further reports suppressed)" : "");
}

// The type code whose routine is word, or 0.
uint32_t code_of(PPCContext* ctx, uint32_t word) {
    for (uint32_t code = kFirstCode; code <= kLastCode; ++code)
        if (rd32(ctx, kLightTable + 4 * code) == word) return code;
    return 0;
}

// The light routine that the first word of node should hold.
uint32_t routine_for(PPCContext* ctx, uint32_t node) {
    const uint32_t word = rd32(ctx, node);
    if (word >= kFirstCode && word <= kLastCode) return rd32(ctx, kLightTable + 4 * word);
    if (code_of(ctx, word) != 0) return word;
    report_bad_code(word, node);
    return 0;
}

// Converts the nodes of the chain at chain up to its end; with mirror not
// 0 each converted routine is also stored at the same place of the chain
// at mirror.
void convert_chain(PPCContext* ctx, uint32_t chain, uint32_t mirror) {
    for (uint32_t node = chain; rd32(ctx, node) != 0; node += kNodeSize) {
        const uint32_t fn = routine_for(ctx, node);
        if (mirror != 0) wr32(ctx, mirror + (node - chain), fn);
        wr32(ctx, node, fn);
        if (fn == 0) break;
    }
}

// Copies words from from to to until a word of 0; returns the next free
// place at to.
uint32_t copy_until_zero(PPCContext* ctx, uint32_t to, uint32_t from) {
    for (uint32_t w = rd32(ctx, from); w != 0; w = rd32(ctx, from)) {
        wr32(ctx, to, w);
        to += 4;
        from += 4;
    }
    return to;
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_UpdateTrackDataLights(): codes to routines, the combined chain, fog.
uint64_t FN_MS_UpdateTrackDataLights__250fc(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t t = track_data(ctx);
    if (routine(ctx, kUiIsFog, 0x25114u, {}) == 0)
        wr32(ctx, t + track::kFogDistance, 0);
    else
        wr32(ctx, t + track::kFlags, rd32(ctx, t + track::kFlags) | track::kFogOn);

    const uint32_t c = rd32(ctx, t + track::kNodeC), d = rd32(ctx, t + track::kNodeD);
    if (c != 0) wr32(ctx, c, routine_for(ctx, c));
    if (d != 0) wr32(ctx, d, routine_for(ctx, d));
    const uint32_t a = rd32(ctx, t + track::kChainA), b = rd32(ctx, t + track::kChainB);
    const uint32_t combined = rd32(ctx, t + track::kCombined);
    if (a != 0) convert_chain(ctx, a, combined);
    if (b != 0) convert_chain(ctx, b, 0);

    if (a != 0 && c != 0) {
        uint32_t at = copy_until_zero(ctx, combined, a);
        at = copy_until_zero(ctx, at, c);
        wr32(ctx, at, 0);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_Reverse_Light_Search(r3 word): r3 = the type code whose routine it is
// (the first from 1 up), 0 when none.
uint64_t FN_MS_Reverse_Light_Search__252e8(PPCContext* ctx) {
    ctx->r[3] = code_of(ctx, ctx->r[3]);
    return 0;
}

// MS_UpdateTrackDataLights_undo(): routines back to codes in nodes C and D
// and chains A (with its place in the combined chain) and B.
uint64_t FN_MS_UpdateTrackDataLights_undo__25318(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t t = track_data(ctx);
    auto reverse = [ctx](uint32_t word, uint32_t site) { return routine(ctx, kMsReverseLightSearch, site, {word}); };
    const uint32_t c = rd32(ctx, t + track::kNodeC);
    if (c != 0) wr32(ctx, c, reverse(rd32(ctx, c), 0x25340u));
    const uint32_t d = rd32(ctx, t + track::kNodeD);
    if (d != 0) wr32(ctx, d, reverse(rd32(ctx, d), 0x25360u));
    const uint32_t a = rd32(ctx, t + track::kChainA);
    if (a != 0) {
        const uint32_t combined = rd32(ctx, t + track::kCombined);
        for (uint32_t node = a; rd32(ctx, node) != 0; node += kNodeSize) {
            wr32(ctx, combined + (node - a), reverse(rd32(ctx, node), 0x25394u));
            wr32(ctx, node, reverse(rd32(ctx, node), 0x253a4u));
        }
    }
    const uint32_t b = rd32(ctx, t + track::kChainB);
    if (b != 0)
        for (uint32_t node = b; rd32(ctx, node) != 0; node += kNodeSize)
            wr32(ctx, node, reverse(rd32(ctx, node), 0x253d4u));
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_CopyTrackData_to_Global(): four track header words into the game record.
uint64_t FN_MS_CopyTrackData_to_Global__253f8(PPCContext* ctx) {
    const uint32_t t = track_data(ctx);
    const uint32_t g = game::record::game_record(ctx);
    // The record's four words hold +0, +8, +68 and +20, in that order.
    const uint32_t header = g + game::record::kTrackHeader;
    wr32(ctx, header + 4, rd32(ctx, t + track::kEdgesB));
    wr32(ctx, header, rd32(ctx, t + track::kEdgesA));
    wr32(ctx, header + 12, rd32(ctx, t + track::kPointCount));
    wr32(ctx, header + 8, rd32(ctx, t + track::kHeadingRule));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_UpdateTrackDataLights__250fc),
    GAME_ROW(FN_MS_Reverse_Light_Search__252e8),
    GAME_ROW(FN_MS_UpdateTrackDataLights_undo__25318),
    GAME_ROW(FN_MS_CopyTrackData_to_Global__253f8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
